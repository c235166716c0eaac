import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './router'
import { useStatusStore } from './stores/status'
import './styles.css'

const pinia = createPinia()
const app = createApp(App).use(pinia).use(router)
useStatusStore(pinia).watchCalls()
app.mount('#app')
